#include "reduvoduvi/format/metablock_index.h"

#include <gtest/gtest.h>
