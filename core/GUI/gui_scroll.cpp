#include "core/GUI/gui_scroll.h"
