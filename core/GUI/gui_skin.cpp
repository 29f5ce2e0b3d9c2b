#include "core/GUI/gui_skin.h"
