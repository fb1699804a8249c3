// The vault walk: every note file below a vault root, read whole, in the order the operating
// system lists each directory (depth first). The only code of the loader that touches the file
// system; it neither parses, sorts nor de-duplicates.
//
// Rules, at every depth:
//   - A symbolic link is followed only when its target, all links resolved, lies inside the
//     vault root; the target is then opened beneath the root one component at a time, following
//     no further link. A link leading out of the root (to a file, a directory, /proc) is not
//     followed and is counted in `WalkSummary::symlinks_skipped` when it would have been walked or
//     read (a directory not skipped by name, or a note name).
//   - An entry is a directory when its metadata, links followed, says so. Directories whose name
//     starts with "." or is exactly "_templates" are skipped; the others are descended into,
//     unless the same directory (device and inode) is already on the path being walked, which
//     would be a cycle of directory links.
//   - Every other entry whose name ends in ".md" or ".markdown" (case-sensitive, after a last "."
//     that is not the name's first character) is a note. Only regular files are read (links
//     followed); a FIFO, socket, device or kernel pseudo file (/proc, /sys) with such a name is
//     skipped, so the walk never blocks on one. A note name whose link cannot be resolved (a
//     dangling link) fails the walk.
//   - A note must be valid UTF-8; its text is kept byte for byte (byte-order mark, line ends).
// The first error ends the walk; records appended before it stay in `out`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "markdown/load/errors.h"

namespace velkor::markdown::load {

struct VaultFile {
  std::string rel_path;  // below the root, "/"-separated, invalid UTF-8 of names as U+FFFD
  std::string text;      // the whole file
};

// What a walk passed by.
struct WalkSummary {
  uint64_t symlinks_skipped = 0;  // symbolic links leading outside the vault root, not followed
};

// Walks `dir` (the root itself, or a directory below it) and appends its notes to `out`, with
// paths relative to `root`. Errors: listing failures as "{path}: {reason}", read failures as
// "reading {path}" wrapping the reason.
std::expected<WalkSummary, LoadError> walk_vault(const std::string& dir, const std::string& root,
                                                 std::vector<VaultFile>& out);

}  // namespace velkor::markdown::load
