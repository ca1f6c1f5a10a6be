// The files a Faust program names, and programs that name a URL refused
// before libfaust reads them, directly or through a local file.
#include "src/faust/imports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/faust/compiler.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tarnweave::faust;

namespace {

TEST(FaustImports, EveryImportComponentAndLibraryNameIsFound) {
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {R"(import("stdfaust.lib"); process = _;)", {"stdfaust.lib"}},
        {R"(x = component("a.dsp"); y = library ( "b.lib" ).f;)", {"a.dsp", "b.lib"}},
        // Comments between the keyword, the parenthesis and the string.
        {"import /* c */ ( // d\n \"c.lib\");", {"c.lib"}},
        // libfaust's strings have no escapes: the name ends at the next quote.
        {R"(import("a\"b.lib"))", {"a\\"}},
        // Counted wherever they stand, comments and documentation too.
        {R"(// import("d.lib")
            <mdoc> import("e.lib") </mdoc> process = _;)",
         {"d.lib", "e.lib"}},
        // A keyword after a number; not inside a longer name.
        {R"(x = 1import("f.lib"); myimport("g.lib"); import_x("h.lib");)", {"f.lib"}},
        {R"(import(x); import "i.lib"; import()", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(imports::named_files(c.text), c.names) << c.text;
}

TEST(FaustImports, UrlNamesAreRefusedAndLocalLibrariesStay) {
    const std::string refused = "a program may not import from the network: ";
    const struct {
        const char* source;
        const char* url;
    } urls[] = {
        {R"(import("http://127.0.0.1:9/x.lib"); process = _;)", "http://127.0.0.1:9/x.lib"},
        {R"(process = component("https://127.0.0.1:9/x.dsp");)", "https://127.0.0.1:9/x.dsp"},
        {R"(l = library("ftp://127.0.0.1:9/x.lib"); process = _;)", "ftp://127.0.0.1:9/x.lib"},
        {R"(import("file:///usr/share/faust/stdfaust.lib"); process = _;)",
         "file:///usr/share/faust/stdfaust.lib"},
        {R"(import("stdfaust.lib/http://127.0.0.1:9/x.lib"); process = _;)",
         "stdfaust.lib/http://127.0.0.1:9/x.lib"},
    };
    for (const auto& c : urls) {
        EXPECT_EQ(imports::check(c.source).error(), refused + "\"" + c.url + "\"") << c.source;
        EXPECT_EQ(compiler::compile_source("t", c.source).error(), refused + "\"" + c.url + "\"") << c.source;
    }
    // A fragment of a box graph is source as well.
    auto fragment = compiler::compile_json(
        "t", R"({"op": "faust", "src": "process = component(\"http://127.0.0.1:9/x.dsp\");"})");
    EXPECT_EQ(fragment.error(), "at $: " + refused + "\"http://127.0.0.1:9/x.dsp\"");

    EXPECT_TRUE(imports::check(R"(import("stdfaust.lib"); process = os.osc(440);)").ok());
    EXPECT_TRUE(compiler::compile_source("t", R"(import("stdfaust.lib"); process = os.osc(440);)"));
}

TEST(FaustImports, ALocalFileThatNamesAUrlRefusesTheProgram) {
    tw_test::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
        tw_test::write_text(dir.file(name), text);
        return dir.file(name);
    };
    const std::string inner = write("inner.lib", "import(\"http://127.0.0.1:9/x.lib\");\nf = 1;\n");
    // Reached by an absolute name, then by a name relative to the file that
    // names it.
    const std::string outer = write("outer.lib", "import(\"inner.lib\");\ng = 2;\n");
    const std::string expect =
        "a program may not import from the network: \"http://127.0.0.1:9/x.lib\" (named in " + inner + ")";
    EXPECT_EQ(imports::check("import(\"" + inner + "\"); process = f;").error(), expect);
    EXPECT_EQ(imports::check("import(\"" + outer + "\"); process = g;").error(), expect);
    // A local file without a URL is left to libfaust.
    const std::string plain = write("plain.lib", "h = 3;\n");
    EXPECT_TRUE(imports::check("import(\"" + plain + "\"); process = h;").ok());
    EXPECT_TRUE(compiler::compile_source("t", "import(\"" + plain + "\"); process = h;"));
}

}  // namespace
