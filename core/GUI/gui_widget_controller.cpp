#include "core/GUI/gui_widget_controller.h"
