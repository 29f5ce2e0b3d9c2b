#include "core/GUI/gui_property_table.h"
