#include "reduvoduvi/format/metablock.h"

#include <gtest/gtest.h>
