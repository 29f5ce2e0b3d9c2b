#include "core/GUI/gui_frame.h"
