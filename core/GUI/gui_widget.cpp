#include "core/GUI/gui_widget.h"
