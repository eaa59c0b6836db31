#include "jpeg/thumb_scaler.h"
