#include "layer_rig.h"
