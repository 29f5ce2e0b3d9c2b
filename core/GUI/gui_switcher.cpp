#include "core/GUI/gui_switcher.h"
