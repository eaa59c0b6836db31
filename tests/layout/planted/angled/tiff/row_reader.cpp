#include <api/context.h>
