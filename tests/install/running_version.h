// The version resource of the install sequence tests' own program: the
// running program whose version a setup copy is compared with.
#pragma once

#define MOVORA_TEST_RUNNING_VERSION_NUMBERS 5, 2, 0, 0
#define MOVORA_TEST_RUNNING_VERSION_TEXT "5.2.0.0"
