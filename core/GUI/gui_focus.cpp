#include "core/GUI/gui_focus.h"
