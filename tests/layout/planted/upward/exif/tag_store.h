#include "conversion/records.h"
