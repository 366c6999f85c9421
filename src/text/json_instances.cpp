// The one copy of the JSON instances that json_instances.h declares.
#include "text/json_instances.h"

#define CORVANE_JSON_DEFINE_INSTANCE(...) template __VA_ARGS__;
CORVANE_JSON_INSTANCES(CORVANE_JSON_DEFINE_INSTANCE)
