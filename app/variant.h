#pragma once
// The two programs built from this tree. Code that differs between them asks
// for the variant instead of being written twice.
enum class Variant { Pelora, Classic };
