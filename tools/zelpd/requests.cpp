// The protocol's requests, as the main loop handles them: watch is answered
// at once; info, read, set and raw go to the device worker, at most
// kMaxPending of them per client; whatever fails to parse is answered with
// an ERROR and reaches nothing.
#include "server.h"

namespace zelpd
{

void Server::HandleLine(Client& client, const std::string& line)
{
    if (line.find_first_not_of(" \t") == std::string::npos)
    {
        return; // a blank line is no request
    }
    Parsed parsed = ParseRequest(line);
    if (!parsed.request)
    {
        SendTo(client, ErrorLine(parsed.id, parsed.error));
        return;
    }
    if (parsed.request->command == Command::Watch)
    {
        Watch(client, *parsed.request);
        return;
    }
    ToDevice(client, std::move(*parsed.request));
}

void Server::Watch(Client& client, const Request& request)
{
    client.watching = request.enable;
    client.readings = request.enable && request.readings;
    ClientsChanged();
    SendTo(client, OkLine(request.id));
    if (request.enable)
    {
        SendTo(client, DeviceLine(connected_));
    }
}

void Server::ToDevice(Client& client, Request request)
{
    if (request.command == Command::Raw && !options_.allowRaw)
    {
        SendTo(client,
               ErrorLine(request.id, "raw commands are off (zelpd runs without --allow-raw)"));
        return;
    }
    if (client.pending >= kMaxPending)
    {
        SendTo(client, ErrorLine(request.id, "busy"));
        return;
    }
    DeviceJob job;
    job.command = request.command;
    job.client = client.id();
    job.id = std::move(request.id);
    job.values = std::move(request.values);
    job.pid = client.pid();
    job.bytes = std::move(request.bytes);
    job.replyLength = request.replyLength;
    ++client.pending;
    worker_->Submit(std::move(job));
}

} // namespace zelpd
