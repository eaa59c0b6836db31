#include "exif/tag_store.h"
