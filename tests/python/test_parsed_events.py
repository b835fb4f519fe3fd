"""Parsed events as dictionaries: keys, order, element types, per-family fields and errors."""

import random

import pytest

import acqwriter
import packets
import tavroacq
from packets import check_event_types


def single_event_acq(tmp_path, params, packet, name="acq"):
    return tavroacq.Acquisition(acqwriter.write_acquisition(tmp_path / name, params, chunks=[[packet]]))


def random_windows(rng, present, count, samples):
    """`count` windows of random labels and samples, round-robin over the channels `present`."""
    return [(present[k % len(present)], rng.randrange(256), [rng.randrange(4096) for _ in range(samples)])
            for k in range(count)]


TELKV3_EVENTS = [
    # windows in the ring, samples per window, windows (channel, label, samples) in packet order,
    # fields worked out by hand
    pytest.param(64, 2, [(1, 63, [0, 4095]), (2, 2, [3, 4]), (1, 0, [5, 6]), (2, 4, [7, 8])],
                 {"data": [[], [0.0, 4095.0, 5.0, 6.0], [3.0, 4.0, 7.0, 8.0], []],  # whole numbers as floats
                  "window_labels": [[], [63, 0], [2, 4], []],
                  "time": [[], [0, 1, 2, 3], [0, 1, 4, 5], []]},  # the ring wraps from 63 to 0
                 id="ring wraps"),
    # Many windows per channel, channels of unequal length and an absent one: the per-channel lists
    # must be cut exactly at the channel boundaries.
    pytest.param(256, 32, random_windows(random.Random(7), [0, 1, 3], 301, 32), {}, id="301 windows"),
    pytest.param(8, 3, [(0, 5, [10, 20, 30]), (3, 6, [40, 50, 60]), (0, 7, [1, 2, 3]), (3, 0, [4, 5, 6])],
                 {"data": [[10.0, 20.0, 30.0, 1.0, 2.0, 3.0], [], [], [40.0, 50.0, 60.0, 4.0, 5.0, 6.0]],
                  "window_labels": [[5, 7], [], [], [6, 0]],
                  "time": [[0, 1, 2, 6, 7, 8], [], [], [0, 1, 2, 6, 7, 8]]},
                 id="three samples a window"),
]


@pytest.mark.parametrize("ring, samples, windows, worked", TELKV3_EVENTS)
def test_telkv3_dictionary(tmp_path, ring, samples, windows, worked):
    params = {"channels": 4, "windows": ring, "samples": samples}
    packet, expected = packets.telkv3_event(params, windows)
    for model in ("telkv3", "vexv2"):  # two names of one board: equal dictionaries
        acq = single_event_acq(tmp_path, {"model": model, **params}, packet, name=model)
        event = acq[0]
        check_event_types(event, model)
        assert event == expected, model
        assert event == acq.parsed_event(0) and event is not acq.parsed_event(0), model
        for key, values in worked.items():
            assert event[key] == values, (model, key)


def test_lists_are_never_shared(tmp_path):
    params = {"model": "telkv3", "channels": 2, "windows": 8, "samples": 2}
    acq = single_event_acq(tmp_path, params, packets.telkv3_packet([(0, 1, [1, 2]), (1, 1, [1, 2])], 2))
    first, second = acq[0], acq[0]
    assert first == second
    first["data"][0].append(9.0)
    first["time"][1][0] = 99
    assert second == acq.parsed_event(0) and second["data"][0] == [1.0, 2.0] and second["time"][1][0] == 0
    assert first["data"][0] is not first["data"][1]


def test_large_brisav1_event_matches_reference(tmp_path):
    # Enough windows that the 32-bit timing values take the same bulk route as the samples.
    rng = random.Random(3)
    samples, channels, subs = 32, 3, []
    expected = {key: [[] for _ in range(channels)] for key in ("data", "window_labels", "timing")}
    for k in range(400):
        channel, timing = k % 2 * 2, 0x10000 + k  # channels 0 and 2; 1 stays empty
        values = [rng.randrange(1, 65536) for _ in range(samples)]
        subs.append((channel, timing, k % 64, values))
        expected["data"][channel].extend(map(float, values))
        expected["window_labels"][channel].append(k % 64)
        expected["timing"][channel].append(timing)
    params = {"model": "brisav2_evalr2", "channels": channels, "windows": 64, "samples": samples}
    event = single_event_acq(tmp_path, params, packets.brisav1_packet(subs))[0]
    check_event_types(event)
    assert event["ecc_errors"] is None
    for key, values in expected.items():
        assert event[key] == values, key
    assert event["time"] == [list(range(0, 200 * samples)), [], list(range(samples, 201 * samples))]


def test_orra96_gives_empty_ecc_errors(tmp_path):
    params = {"model": "orra96", "channels": 96, "windows": 1, "samples": 1}
    event = single_event_acq(tmp_path, params, b"\x00\x00")[0]  # the event footer alone: no chip block
    check_event_types(event)
    assert event["ecc_errors"] == [[] for _ in range(96)] and event["timing"] is None
    assert event["data"] == [[] for _ in range(96)]


PARSING_FAILURES = [
    ("brisav1", b"", "data is from an unsupported board model"),  # a family name, not a model
    ("Telkv3", packets.telkv3_packet([], 2), "data is from an unsupported board model"),
    ("telkv3", b"\x00\x01\x02", "unexpected length of data"),
    ("telkv3", b"", "required data missing when parsing"),
    ("vexv2", b"\x00\x01", "unexpected length of data"),
]


def test_parsing_failures(tmp_path):
    for n, (model, packet, message) in enumerate(PARSING_FAILURES):
        params = {"model": model, "channels": 4, "windows": 8, "samples": 2}
        acq = single_event_acq(tmp_path, params, packet, name=f"acq{n}")
        it = iter(acq)
        for call in (lambda: acq.parsed_event(0), lambda: acq[0], lambda: acq[0:1], lambda: next(it)):
            with pytest.raises(Exception) as info:
                call()
            assert type(info.value).__name__ == "ParsingError", n
            assert info.value.args == ("Failed to parse event: " + message,), n
        assert list(it) == [], n  # the iterator moved past the event that failed
