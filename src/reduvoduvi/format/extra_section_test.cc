#include "reduvoduvi/format/extra_section.h"

#include <gtest/gtest.h>
