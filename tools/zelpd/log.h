// zelpd's log: one line per event on standard error, where systemd's journal
// or the shell that started it reads it.
#pragma once

namespace zelpd
{

// "zelpd: " and the message, as one line written in one write().  Any thread.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zelpd
