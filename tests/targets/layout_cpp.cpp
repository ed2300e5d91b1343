// The record layout as the target's C++ compiler sees include/zelp.h.
#include "zelp.h"

#include "layout.h"

#define ZELP_TYPE_ROW(t) {#t, sizeof(t), alignof(t), 0},
#define ZELP_FIELD_ROW(t, f) {#t "." #f, sizeof(t::f), 0, offsetof(t, f)},

extern "C" const zelp_layout_row zelp_layout_cpp[] = {
    ZELP_LAYOUT_ROWS(ZELP_TYPE_ROW, ZELP_FIELD_ROW)};
extern "C" const size_t zelp_layout_cpp_count = sizeof zelp_layout_cpp / sizeof zelp_layout_cpp[0];
