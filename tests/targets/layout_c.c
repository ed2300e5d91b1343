/* The record layout as the target's C compiler sees include/zelp.h. */
#include "zelp.h"

#include "layout.h"

#define ZELP_TYPE_ROW(t) {#t, sizeof(t), _Alignof(t), 0},
#define ZELP_FIELD_ROW(t, f) {#t "." #f, sizeof(((t*)0)->f), 0, offsetof(t, f)},

const struct zelp_layout_row zelp_layout_c[] = {ZELP_LAYOUT_ROWS(ZELP_TYPE_ROW, ZELP_FIELD_ROW)};
const size_t zelp_layout_c_count = sizeof zelp_layout_c / sizeof zelp_layout_c[0];
