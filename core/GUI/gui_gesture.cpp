#include "core/GUI/gui_mouse.h"
