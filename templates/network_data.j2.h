/* Weight tables of the network "{{ net.name }}": the tables the network's weight tensors point
 * to, for an application that hands them on or replaces them by a blob of the same layout.
 * Generated file. */
#ifndef {{ net.NAME }}_DATA_H
#define {{ net.NAME }}_DATA_H

#include "{{ net.name }}_data_params.h"

/* One entry per weight pool, in pool order. */
extern const ai_handle {{ net.name }}_data_weights_table[AI_{{ net.NAME }}_DATA_WEIGHTS_COUNT > 0 ? AI_{{ net.NAME }}_DATA_WEIGHTS_COUNT : 1];

#endif /* {{ net.NAME }}_DATA_H */
