// Which files a Faust program may pull in.
//
// `import`, `component` and `library` name a file by a string literal. libfaust
// fetches a name that holds "http://" or "https://" over the network, from
// any address, and opens any other name as a local file, searched in the
// current directory (the compile helper's, which works in the installation's
// Faust library directory) and its library directories. A program, and every
// local file it may pull in, must therefore name no URL: no name that holds
// "://" (a URL of any scheme; "file://" too, though libfaust reads that one
// locally).
//
// The check reads the program's text and every local file an import may
// resolve to, before libfaust sees the program. Two supersets keep it sound
// without reproducing libfaust's reading exactly:
//   - the text: every `import`, `component` or `library` followed by "(" and
//     a quoted string counts, wherever it stands (also inside a comment, a
//     string or a documentation section, where libfaust would not read it),
//     with white space and comments allowed between the three as libfaust
//     allows them;
//   - the files: a relative name is looked up in every directory libfaust may
//     search (the current directory, the importing file's directory, the
//     Faust library directory handed to it, FAUST_LIB_PATH, the "share/faust"
//     beside every directory of PATH, /usr/local/share/faust,
//     /usr/share/faust), and every regular file found is read, not only the
//     first.
// A name that resolves to anything but a regular file in any of them (a
// directory, a FIFO, a device) refuses the program: libfaust would open it
// and wait on it or read what it gives. Names that resolve to nothing are
// left to libfaust, which reports them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarnweave::faust::imports {

// The most bytes one local file may hold to be read for the check; a larger
// imported file refuses the program.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// Every name the text of a Faust program passes to `import`, `component` or
// `library` (by the superset above), in order.
[[nodiscard]] std::vector<std::string> named_files(std::string_view text);

// The program `source` and the local files it may pull in, checked: ok, or
// the refusal naming the URL. Called with the compile lock held: libfaust
// changes the working directory while it searches files, and the check
// searches from the working directory.
[[nodiscard]] Status check(std::string_view source);

}  // namespace tarnweave::faust::imports
