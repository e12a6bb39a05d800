#pragma once

// The configuration tree library: trees, typed access, merging, expansion.

#include "vine/config.h"
#include "vine/errors.h"
#include "vine/expand.h"
#include "vine/merge.h"
#include "vine/path.h"
#include "vine/regexp.h"
#include "vine/unpack.h"
#include "vine/validate.h"
