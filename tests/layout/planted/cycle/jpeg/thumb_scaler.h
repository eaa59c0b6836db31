#include "exif/recorded_tags.h"
