#include "core/GUI/gui_static.h"
