"""The services test server's protocol, played against a client written here."""

import json
import os
import ssl
import subprocess
import tempfile
import unittest

from server_harness import (END_OF_ACTIONS, PYTHON, SCENARIOS, SERVER, SOURCE, Server, apdu_list_result,
                            ask_for_action_list, be32, card_reset_result, client_context,
                            connect, execute_action, frame, parse_action_list, parse_apdu_list,
                            person, read_der, read_one, text_map, unframe)

ILSA = person("ilsa-dravek")
ILSA_DER = read_der(ILSA[0][:-4] + ".der")
ATR = bytes.fromhex("3B FF 96 00 00 81 31 FE 43 80 31 80 65 B0 85 05 00 11 12 0F FF 82 90 00 7D")

RENEW = {
    "sequence": 1,
    "id": "KD-RENEW-AUTH",
    "names": {"EN": "Renew certificates", "KD": "Obnova vertifikatov"},
    "descriptions": {"EN": "New keys on the card", "KD": "Novi kljuci na karti"},
    "parameters": [{"name": "PHONE", "labels": {"EN": "Phone number", "KD": "Telefon"},
                    "value": "0601234567"}],
}
UNLOCK = {"sequence": 2, "id_hex": "00112233445566778899aabbccddeeff", "names": {"EN": "Unlock"}}
# UNLOCK's list in version 1, from the byte table: count, sequence, identifier, names, parameters.
VERSION_1_LIST = (b"\0\0\0\1" + b"\0\0\0\2" + bytes.fromhex("00112233445566778899aabbccddeeff") + bytes(16)
                  + b"\0\0\0\x0b#EN#Unlock#" + b"\0\0\0\0")
APDUS = [{"id": 11, "command": "00 A4 04 00 02 3F 00", "expect": "90 00"},
         {"id": 12, "command": "80 CA 9F 7F 00", "expect": "90 00"}]


def bad_checksum(data):
    return data[:12] + bytes([data[12] ^ 1]) + data[13:]


def uid(text):
    return text + bytes(32 - len(text))


class Client:
    """CardDesk's side of the conversation, one message per read."""

    def __init__(self, port, credentials=ILSA, **wrap):
        self.sock = connect(port, client_context(*credentials), **wrap)

    def exchange(self, data):
        self.sock.sendall(data)
        return self.read()

    def read(self):
        return unframe(read_one(self.sock))

    def close(self):
        self.sock.close()


class V1Conversation(unittest.TestCase):
    """Two services, list version 1: a reset, an APDU list that passes, a message; then a
    service without a script; then END_OF_ACTIONS."""

    SCENARIO = {
        "list_version": 1,
        "services": [
            dict(RENEW, script=[
                {"send": "MAKE_CARD_RESET", "type": 1, "expect_atr": ATR.hex()},
                {"send": "APDU_LIST", "apdus": APDUS},
                {"send": "ACTION_FINISHED", "message": {"EN": "Renewed", "KD": "Obnovljeno"}},
            ]),
            UNLOCK,
        ],
    }

    def test_v1_conversation(self):
        server = Server(self.SCENARIO)
        self.addCleanup(server.close)
        client = Client(server.port)

        version, command, payload = client.exchange(ask_for_action_list(ILSA_DER))
        self.assertEqual((version, command), (1, 2))
        services = parse_action_list(1, payload)
        self.assertEqual([s["sequence"] for s in services], [1, 2])
        self.assertEqual(services[0]["uid"], uid(b"KD-RENEW-AUTH"))
        self.assertEqual(text_map(services[0]["names"]),
                         {"EN": "Renew certificates", "KD": "Obnova vertifikatov"})
        self.assertEqual(services[0]["parameters"], b"#PHONE#<#EN#Phone number##KD#Telefon#>#")
        self.assertEqual(services[1]["uid"], uid(bytes.fromhex("00112233445566778899aabbccddeeff")))
        self.assertEqual(services[1]["parameters"], b"")

        # The reset, byte for byte as the worked example of the frame format.
        client.sock.sendall(execute_action(1, services[0]["uid"], [(b"PHONE", b"0601234567")]))
        raw = read_one(client.sock)
        self.assertEqual(raw.hex(), "00000001" "0000000c" "00000004" "00000008" "00000001")

        version, command, payload = client.exchange(card_reset_result(ATR))
        self.assertEqual(command, 6)
        self.assertEqual(parse_apdu_list(payload),
                         [(11, bytes.fromhex("00A40400023F00"), b"\x90\x00"),
                          (12, bytes.fromhex("80CA9F7F00"), b"\x90\x00")])

        version, command, payload = client.exchange(apdu_list_result(12, bytes.fromhex("0102039000")))
        self.assertEqual(command, 8)
        self.assertEqual(be32(payload, 0), 1)
        self.assertEqual(payload[4:36], services[0]["uid"])
        size = be32(payload, 36)
        self.assertEqual(len(payload), 40 + size)
        self.assertEqual(text_map(payload[40:]), {"EN": "Renewed", "KD": "Obnovljeno"})

        version, command, payload = client.exchange(execute_action(2, services[1]["uid"]))
        self.assertEqual(command, 8)
        self.assertEqual(len(payload), 36, "without a message the payload is 36 bytes")
        self.assertEqual((be32(payload, 0), payload[4:36]), (2, services[1]["uid"]))

        client.sock.sendall(END_OF_ACTIONS)
        client.close()
        self.assertEqual(server.wait(), 0, server.record())

        received = server.received()
        self.assertEqual([f["type"] for f in received],
                         ["ASK_FOR_ACTION_LIST", "EXECUTE_ACTION", "CARD_RESET_RESULT",
                          "APDU_LIST_RESULT", "EXECUTE_ACTION", "END_OF_ACTIONS"])
        self.assertTrue(all(f["valid"] and f["checksum_ok"] for f in received))
        self.assertTrue(received[0]["fields"]["certificate_is_tls_client"])
        self.assertEqual(received[1]["fields"]["parameters"],
                         [{"name": "PHONE", "value": "0601234567", "value_hex": b"0601234567".hex()}])
        self.assertEqual(received[2]["fields"]["atr"], ATR.hex())
        self.assertEqual((received[3]["fields"]["apdu_id"], received[3]["fields"]["sw"]), (12, "9000"))
        self.assertEqual(server.events("apdu_list_checked")[0]["outcome"], "passed")
        summary = server.summary()
        self.assertEqual((summary["executed"], summary["end_of_actions"], summary["deviations"]),
                         ([1, 2], True, []))


class V2Conversation(unittest.TestCase):
    """List version 2 with descriptions; the card fails the first APDU, the server's
    on_failed branch answers with an ERROR_MESSAGE."""

    SCENARIO = {
        "list_version": 2,
        "services": [dict(RENEW, script=[
            {"send": "APDU_LIST", "apdus": APDUS, "outcome": "failed",
             "expect_result": {"id": 11, "response": "6A 82"},
             "on_failed": [{"send": "ERROR_MESSAGE", "code": 17, "text": {"EN": "Card blocked"}}]},
            {"send": "ACTION_FINISHED"},
        ])],
    }

    def test_v2_conversation_with_a_failed_list(self):
        server = Server(self.SCENARIO)
        self.addCleanup(server.close)
        client = Client(server.port)
        version, command, payload = client.exchange(ask_for_action_list(ILSA_DER))
        self.assertEqual((version, command), (2, 2))
        (service,) = parse_action_list(2, payload)
        self.assertEqual(text_map(service["descriptions"]),
                         {"EN": "New keys on the card", "KD": "Novi kljuci na karti"})
        self.assertEqual(service["parameters"], b"#PHONE#<#EN#Phone number##KD#Telefon#>#")

        version, command, payload = client.exchange(
            execute_action(1, service["uid"], [(b"PHONE", b"0601234567")]))
        self.assertEqual(command, 6)
        version, command, payload = client.exchange(apdu_list_result(11, b"\x6a\x82"))
        self.assertEqual((version, command), (1, 9))
        self.assertEqual(be32(payload, 0), 17)
        self.assertEqual(payload[8:8 + be32(payload, 4)], b"#EN#Card blocked#")
        self.assertEqual(len(payload), 8 + be32(payload, 4))
        client.close()

        self.assertEqual(server.wait(), 0, server.record())
        self.assertEqual(server.events("apdu_list_checked")[0]["outcome"], "failed")
        sent = [e["type"] for e in server.sent()]
        self.assertEqual(sent, ["ACTION_LIST", "APDU_LIST", "ERROR_MESSAGE"],
                         "the rest of the script is dropped after on_failed")
        self.assertFalse(server.summary()["end_of_actions"])


class Deviations(unittest.TestCase):
    """A client that gets something wrong makes the server exit with 1 and say what."""

    SCENARIO = {"services": [dict(RENEW, script=[
        {"send": "MAKE_CARD_RESET", "type": 2, "expect_atr": ATR.hex()},
        {"send": "APDU_LIST", "apdus": APDUS},
        {"send": "ACTION_FINISHED"},
    ])]}

    CASES = [
        # name, what the client sends instead at each point, expected deviation text
        ("frame with a wrong checksum", {"ask": bad_checksum(ask_for_action_list(ILSA_DER))},
         "invalid frame 1: checksum"),
        ("another certificate than the TLS one",
         {"ask": ask_for_action_list(read_der(person("lena-kovarsk")[0][:-4] + ".der"))},
         "another certificate than the TLS client's"),
        ("wrong parameter value",
         {"execute": execute_action(1, uid(b"KD-RENEW-AUTH"), [(b"PHONE", b"0000")])},
         "parameter PHONE = '0000'"),
        ("missing parameter", {"execute": execute_action(1, uid(b"KD-RENEW-AUTH"))},
         "EXECUTE_ACTION parameters []"),
        ("wrong ATR", {"reset": card_reset_result(b"\x3b\x00")}, "ATR 3b00 instead of"),
        ("result for an unknown APDU", {"result": apdu_list_result(99, b"\x90\x00")},
         "unknown APDU identifier 99"),
        ("result stops early though the APDU passed", {"result": apdu_list_result(11, b"\x90\x00")},
         "APDU 11 matches its expected response but is not the last"),
        ("END_OF_ACTIONS instead of CARD_RESET_RESULT", {"reset": END_OF_ACTIONS},
         "expected CARD_RESET_RESULT after MAKE_CARD_RESET, received END_OF_ACTIONS"),
    ]

    def test_deviations_are_recorded(self):
        for name, instead, expected in self.CASES:
            with self.subTest(name):
                server = Server(self.SCENARIO)
                self.addCleanup(server.close)
                client = Client(server.port)
                steps = [("ask", ask_for_action_list(ILSA_DER)),
                         ("execute", execute_action(1, uid(b"KD-RENEW-AUTH"), [(b"PHONE", b"0601234567")])),
                         ("reset", card_reset_result(ATR)),
                         ("result", apdu_list_result(12, b"\x90\x00"))]
                for point, data in steps:
                    client.sock.sendall(instead.get(point, data))
                    if point in instead:
                        break
                    read_one(client.sock)
                client.close()
                self.assertEqual(server.wait(), 1)
                deviations = server.summary()["deviations"]
                self.assertTrue(any(expected in d for d in deviations), deviations)


class WireModes(unittest.TestCase):
    """HTTP status lines, split frames, closes and raw bytes."""

    def test_429_first_then_the_list_on_the_retry(self):
        first = {"on_ask": [{"http": 429, "headers": ["Retry-After: 1"]}]}
        second = {"services": [UNLOCK]}
        server = Server(first, second, args=["--connections", "2"])
        self.addCleanup(server.close)
        client = Client(server.port)
        client.sock.sendall(ask_for_action_list(ILSA_DER))
        self.assertEqual(read_one(client.sock),
                         b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n\r\n")
        client.close()
        client = Client(server.port)
        version, command, payload = client.exchange(ask_for_action_list(ILSA_DER))
        self.assertEqual([s["sequence"] for s in parse_action_list(1, payload)], [2])
        client.close()
        self.assertEqual(server.wait(), 0, server.record())
        self.assertEqual(server.summary(0)["executed"], [])

    def test_split_frame_arrives_in_two_reads(self):
        server = Server({"services": [UNLOCK], "on_ask": [{"send": "ACTION_LIST", "split": 10}]})
        self.addCleanup(server.close)
        client = Client(server.port)
        client.sock.sendall(ask_for_action_list(ILSA_DER))
        first = read_one(client.sock)
        self.assertEqual(len(first), 10)
        version, command, payload = unframe(first + read_one(client.sock))
        self.assertEqual(command, 2)
        client.close()
        self.assertEqual(server.wait(), 0)
        (sent,) = server.sent()
        self.assertEqual(sent["split"], 10)

    def test_close_modes(self):
        def unexpected_eof(error):
            return getattr(error, "reason", None) == "UNEXPECTED_EOF_WHILE_READING"

        for how, outcome in [
                # no close_notify, TCP FIN: OpenSSL 3 reports an unexpected end of file
                ("abrupt", unexpected_eof),
                # TCP RST: a system error, not the end of file of the TLS layer
                ("reset", lambda e: isinstance(e, (ssl.SSLEOFError, ConnectionResetError))
                 and not unexpected_eof(e)),
                # close_notify: a clean end, the read returns nothing
                ("graceful", None)]:
            with self.subTest(how):
                server = Server({"services": [dict(UNLOCK, script=[{"close": how}])]})
                self.addCleanup(server.close)
                client = Client(server.port, suppress_ragged_eofs=False)
                client.exchange(ask_for_action_list(ILSA_DER))
                client.sock.sendall(execute_action(2, uid(bytes.fromhex("00112233445566778899aabbccddeeff"))))
                try:
                    data, error = read_one(client.sock), None
                except OSError as caught:
                    data, error = None, caught
                if outcome is None:
                    self.assertEqual((data, error), (b"", None))
                else:
                    self.assertTrue(error is not None and outcome(error), repr(error))
                client.close()
                self.assertEqual(server.wait(), 0)
                self.assertEqual(server.summary()["closed_by"], "server")

    def test_raw_bytes_and_hand_made_frames(self):
        scenario = {"after_handshake": [
            {"raw": "DE AD BE EF"},
            {"wait": 0.1},
            {"send": "frame", "command": "MAKE_CARD_RESET", "payload": "00 00 00 01 00", "expect": None},
            {"wait": 0.1},
            {"send": "ACTION_FINISHED", "sequence": 5, "checksum": 0},
        ]}
        server = Server(scenario)
        self.addCleanup(server.close)
        client = Client(server.port)
        self.assertEqual(read_one(client.sock), b"\xde\xad\xbe\xef")
        version, command, payload = unframe(read_one(client.sock))
        self.assertEqual((command, payload), (4, b"\x00\x00\x00\x01\x00"))
        bad = read_one(client.sock)
        self.assertEqual(bad[12:16], b"\0\0\0\0")
        self.assertEqual(be32(bad, 16), 5)
        self.assertNotEqual(frame(1, 8, bad[16:]), bad, "the checksum was to be wrong")
        client.close()
        self.assertEqual(server.wait(), 0)


    def test_field_overrides(self):
        """Malformed messages for the client's error paths, each with the one field changed."""
        cases = [
            # step, check on (version, command, payload) of the frame as it arrives
            ({"send": "ACTION_LIST", "count": 3},
             lambda v, c, p: p == (3).to_bytes(4, "big") + VERSION_1_LIST[4:]),
            ({"send": "ACTION_LIST", "version": 2},
             lambda v, c, p: (v, c) == (2, 2) and p == VERSION_1_LIST),
            ({"send": "APDU_LIST", "apdus": APDUS[:1], "count": 0, "expect": None},
             lambda v, c, p: be32(p, 0) == 0 and be32(p, 4) == 11),
            ({"send": "ACTION_FINISHED", "message": "Hi", "message_length": 9},
             lambda v, c, p: len(p) == 42 and be32(p, 36) == 9 and p[40:] == b"Hi"),
            ({"send": "ERROR_MESSAGE", "code": 5, "text": "abc", "text_length": 0},
             lambda v, c, p: p == bytes.fromhex("00000005 00000000") + b"abc"),
            ({"send": "MAKE_CARD_RESET", "type": 3, "expect": None},
             lambda v, c, p: (c, p) == (4, bytes.fromhex("00000003"))),
        ]
        server = Server({"services": [UNLOCK], "after_handshake": [step for step, _ in cases]})
        self.addCleanup(server.close)
        client = Client(server.port)
        for step, check in cases:
            with self.subTest(step):
                version, command, payload = unframe(read_one(client.sock))
                self.assertTrue(check(version, command, payload), (version, command, payload.hex()))
        client.close()
        self.assertEqual(server.wait(), 0)


class Lifecycle(unittest.TestCase):
    def test_stop_during_a_connection_writes_its_summary(self):
        server = Server({"services": [UNLOCK]})
        self.addCleanup(server.close)
        client = Client(server.port)
        client.exchange(ask_for_action_list(ILSA_DER))
        self.assertEqual(server.stop(), 0)
        client.close()
        self.assertEqual(len(server.events("stopped", conn=None)), 1)
        summary = server.summary()
        self.assertEqual((summary["asked"], summary["frames_received"], summary["closed_by"]),
                         (True, 1, None))

    def test_no_client_within_the_time_out(self):
        server = Server({"services": []}, args=["--timeout", "0.3"])
        self.addCleanup(server.close)
        self.assertEqual(server.wait(), 4)
        self.assertEqual(len(server.events("no_client", conn=None)), 1)


class BadScenarios(unittest.TestCase):
    CASES = [
        ("unknown step", {"on_ask": [{"sned": "ACTION_LIST"}]}, "exactly one of"),
        ("unknown message", {"on_ask": [{"send": "ACTION_LST"}]}, "cannot send 'ACTION_LST'"),
        ("unknown option", {"on_ask": [{"send": "ACTION_LIST", "spilt": 3}]}, "unknown keys spilt"),
        ("bad hex", {"on_ask": [{"raw": "0G"}]}, "non-hexadecimal"),
        ("service without sequence", {"services": [{"names": {"EN": "x"}}]}, "sequence is needed"),
        ("long identifier", {"services": [{"sequence": 1, "id": "x" * 33}]}, "longer than 32 bytes"),
        ("list version 3", {"list_version": 3}, "list_version is 1 or 2"),
    ]

    def test_bad_scenarios_are_refused(self):
        for name, scenario, message in self.CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as directory:
                    path = os.path.join(directory, "scenario.json")
                    with open(path, "w") as handle:
                        json.dump(scenario, handle)
                    result = subprocess.run([PYTHON, SERVER, "--scenario", path], capture_output=True,
                                            text=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)


class CommittedScenarios(unittest.TestCase):
    def test_committed_scenarios_load(self):
        for name in sorted(os.listdir(SCENARIOS)):
            with self.subTest(name):
                result = subprocess.run([PYTHON, SERVER, "--check", "--scenario",
                                         os.path.join(SCENARIOS, name)],
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_demo_scenario_fits_the_services_card(self):
        """Every APDU of the demo is one the services card profile answers with 90 00 at the end
        (its own table, or SELECT of one of its applets), and the resets expect its ATRs."""
        with open(os.path.join(SCENARIOS, "demo.json"), encoding="utf-8") as handle:
            demo = json.load(handle)
        with open(os.path.join(SOURCE, "testbed", "card", "profiles", "services.json"),
                  encoding="utf-8") as handle:
            card = json.load(handle)

        def norm(text):
            return bytes.fromhex(text.replace(" ", ""))

        table = {norm(e["command"]): norm(e["response"]) for e in card["apdu_table"]}
        for applet in card["applets"].values():
            aid = norm(applet["aid"])
            table[b"\x00\xa4\x04\x00" + bytes([len(aid)]) + aid] = norm(applet.get("select", "90 00"))
        atrs = {1: norm(card["atr"]), 2: norm(card.get("warm_atr", card["atr"]))}
        for service in demo["services"]:
            for step in service["script"]:
                if step.get("send") == "MAKE_CARD_RESET":
                    self.assertEqual(norm(step["expect_atr"]), atrs[step["type"]])
                for apdu in step.get("apdus", []):
                    with self.subTest(apdu["command"]):
                        answer = table.get(norm(apdu["command"]))
                        self.assertIsNotNone(answer, "the card does not know this command")
                        self.assertTrue(answer.endswith(norm(apdu["expect"])))


if __name__ == "__main__":
    unittest.main()
