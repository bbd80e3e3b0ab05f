#include "reduvoduvi/format/path_section.h"

#include <gtest/gtest.h>
