#include "reduvoduvi/format/extent_section.h"

#include <gtest/gtest.h>
