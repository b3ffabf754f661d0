#pragma once

// The file layer whole, for the layers above: its errors, whole files and folders, a file's
// attributes, where an output goes, files staged aside until they are put in place, the
// hidden names that signals remove, folder flushes and batches, and paths.
#include "attributes.h"
#include "durability.h"
#include "file_error.h"
#include "files.h"
#include "hidden_names.h"
#include "output_target.h"
#include "paths.h"
#include "staged_file.h"
