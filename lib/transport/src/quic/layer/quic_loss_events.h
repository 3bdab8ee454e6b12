// The lost-packet count of a connection. ngtcp2 0.12.1 keeps no such
// total; the only exact source is its qlog, which writes one
// "recovery:packet_lost" event for every packet that loss detection
// declares lost, each in a write call of its own. Every packet sent and
// received is an event as well, so the test of one event must be cheap.
#pragma once

#include <cstddef>

namespace velto::remote::quic {

// Whether the qlog write `data` of `len` bytes is one "recovery:packet_lost"
// event. ngtcp2 writes each event as a record separator and an object that
// begins with its time and then its name ("\x1e{"time":12,"name":"..."), so
// only the few bytes up to the name are looked at.
bool isPacketLostEvent(const void* data, size_t len);

}  // namespace velto::remote::quic
