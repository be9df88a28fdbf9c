#pragma once
// The preference enumerations now come from the application model.
#include "Model/Theme.h"
