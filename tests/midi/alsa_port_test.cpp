// The ALSA sequencer layer loads libasound when it opens its client, not
// before: nothing links the library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/midi/hub.hpp"
#include "tests/support/mapped.hpp"

using namespace tarnweave;
using tw_test::mapped;

TEST(AlsaPortLayer, OpeningTheClientLoadsLibasound) {
    std::unique_ptr<midi::MidiPortLayer> layer = midi::alsa_port_layer();
    ASSERT_FALSE(mapped("/libasound.so")) << "libasound is linked into the test";
    const Status opened = layer->open_client("tarnweave-test");
    EXPECT_TRUE(mapped("/libasound.so.2"));
    // Without a sequencer device the client cannot open; the library loaded
    // all the same.
    struct stat st {};
    if (::stat("/dev/snd/seq", &st) != 0) {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "MIDI support could not be initialized");
    }
}
