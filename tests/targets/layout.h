/* Layout of the public records as one compiler sees them: the C and the C++
 * translation units each fill one table from the same row list. */
#ifndef ZELP_TESTS_TARGETS_LAYOUT_H
#define ZELP_TESTS_TARGETS_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    struct zelp_layout_row
    {
        const char* name;
        size_t size;
        size_t align;  /* of the whole type; 0 for a field */
        size_t offset; /* of a field; 0 for a whole type */
    };

    extern const struct zelp_layout_row zelp_layout_c[];
    extern const size_t zelp_layout_c_count;
    extern const struct zelp_layout_row zelp_layout_cpp[];
    extern const size_t zelp_layout_cpp_count;

#ifdef __cplusplus
}
#endif

/* The rows, in table order.  TYPE(t) records a whole type, FIELD(t, f) one
 * member of a record. */
#define ZELP_LAYOUT_ROWS(TYPE, FIELD)                                                              \
    TYPE(MODEL_INFORMATION)                                                                        \
    FIELD(MODEL_INFORMATION, chModel1)                                                             \
    FIELD(MODEL_INFORMATION, chModel2)                                                             \
    FIELD(MODEL_INFORMATION, chModel3)                                                             \
    FIELD(MODEL_INFORMATION, chModel4)                                                             \
    FIELD(MODEL_INFORMATION, nModel5)                                                              \
    FIELD(MODEL_INFORMATION, nModel6)                                                              \
    TYPE(HW_INFORMATION)                                                                           \
    FIELD(HW_INFORMATION, nHW1)                                                                    \
    FIELD(HW_INFORMATION, nHW2)                                                                    \
    FIELD(HW_INFORMATION, nHW3)                                                                    \
    TYPE(bool)                                                                                     \
    TYPE(ZELP_CONNECTION_CALLBACK)

#endif
