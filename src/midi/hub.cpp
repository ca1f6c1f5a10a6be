/*
 * Carries decoded MIDI messages from the port layer's thread to the server thread. Opening sets up
 * the client, the queue and the port in that order, and a failed step returns its error before any
 * hub exists. The callback and the hub each hold a share of the queue, whose mutex guards both the
 * items and the closed flag.
 */
#include "src/midi/hub.hpp"

#include <utility>

namespace tarnweave::midi {

bool MidiQueue::put(ChannelVoiceMessage m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    items_.push_back(m);
    return true;
}

std::optional<ChannelVoiceMessage> MidiQueue::try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    const ChannelVoiceMessage m = items_.front();
    items_.pop_front();
    return m;
}

void MidiQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Messages still waiting are dropped, so try_take returns nothing after a close.
    items_.clear();
}

Result<std::unique_ptr<MidiHub>> MidiHub::open(std::string_view port_name,
                                               std::shared_ptr<const platform::WakeSignal> wake) {
    return open(port_name, std::move(wake), alsa_port_layer());
}

Result<std::unique_ptr<MidiHub>> MidiHub::open(std::string_view port_name,
                                               std::shared_ptr<const platform::WakeSignal> wake,
                                               std::unique_ptr<MidiPortLayer> layer) {
    // 1. The client; 2. the queue; 3. the port.
    if (Status st = layer->open_client("tarnweave"); !st) return std::move(st).take_error();
    auto queue = std::make_shared<MidiQueue>();
    // The port can deliver before the hub object is built, so the callback owns shares of the
    // queue and the signal and never refers to the hub.
    RawMidiCallback callback = [queue, wake = std::move(wake)](std::span<const std::uint8_t> bytes) {
        const auto m = decode(bytes);
        if (!m) return;
        if (!queue->put(*m)) return;  // the server is shutting down
        // Signalled after the put, so a woken loop finds the message.
        wake->signal();
    };
    if (Status st = layer->create_input_port(port_name, std::move(callback)); !st)
        return std::move(st).take_error();
    std::unique_ptr<MidiHub> hub(new MidiHub());
    hub->connection_ = std::move(layer);
    hub->queue_ = std::move(queue);
    hub->port_name_ = std::string(port_name);
    return hub;
}

MidiHub::~MidiHub() {
    // The port closes first, so no callback runs after the queue refuses.
    connection_.reset();
    if (queue_) queue_->close();
}

}  // namespace tarnweave::midi
