#include "../conversion/conversion.h"
