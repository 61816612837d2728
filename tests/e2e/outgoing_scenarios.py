"""News down the tree through the relay's binary: its own agent registered through the test parent, then asked
to register again at the next start by a UDP message and, for an agent that missed it, by the command poll."""

import socket
import struct
import time

import harness
from harness import RELAY_PORT, Scenario
from registration_scenarios import REGISTER_PATH, Answer, fetch_commands, sqlite

RELAY_REGISTER = "http://127.0.0.1:%d/cgi-bin/kventerprise/clientregister.exe" % RELAY_PORT
AGENT_PORT = 52390
OWN_ACCEPTED = {"status": 200,
                "body": "Success\r\n%d\r\n1\r\n52311\r\n10.0.5.50\r\n1\r\n0\r\n0\r\nNo WakeOnLAN adapter selected.\r\n"
                        % harness.COMPUTER_ID,
                "fields": [["x-kelvar-clientregister-status", "Success"],
                           ["x-kelvar-itclient-computerid", "%d,1,52311,3600" % harness.COMPUTER_ID]]}


def datagrams(sock, seconds):
    """What reached the agent's socket within the time."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            break
    return got


class OwnAgent(Scenario):
    DEADLINE_SECONDS = 75

    def poll(self):
        return fetch_commands(self)

    def test_the_own_agent_is_asked_to_register_at_each_start(self):
        agent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        agent.bind(("127.0.0.1", AGENT_PORT))
        self.addCleanup(agent.close)
        settings = "".join(harness.client_setting("Razedaredu Riraro", "ClientRegister", n, v)
                           for n, v in (("UDPMessagePort", str(AGENT_PORT)), ("RegistrationListWritePeriod", "1")))
        self.prepare(relay_settings=settings)
        self.start_parent(paths={REGISTER_PATH: [OWN_ACCEPTED]})
        self.start_serving()
        # The first start knows no registration of its agent: the command waits in its history only.
        a = Answer(self.curl("-i", RELAY_REGISTER + "?RequestType=RegisterMe&Body=0&SequenceNumber=1"
                                                    "&ClientVersion=10.0.1.2"))
        self.assertEqual((a.code, a.status), (0, 200), self.details())
        self.assertTrue(a.body.startswith(b"Success\r\n%d\r\n" % harness.COMPUTER_ID), a.body)
        harness.wait_until(lambda: sqlite("select ComputerID, IPAddress from COMPUTER_REGISTRATIONS") ==
                           "%d|127.0.0.1\n" % harness.COMPUTER_ID, 10, "the own agent in the database")
        self.assertEqual(self.stop_relay(), 0, self.details())
        datagrams(agent, 0.2)

        self.start_serving()
        [message] = datagrams(agent, 10)
        self.assertEqual(len(message), 21, message)
        tag, _, command, argument = struct.unpack(">5sIII", message[:17])
        self.assertEqual((tag, command, argument, message[17:]), (b"QRN10", 7, 0, b"DONE"))
        # One datagram: "PingRepetitionCount" is 1.
        self.assertEqual(datagrams(agent, 1.5), [])

        first = self.poll()
        self.assertEqual(first.status, 200, self.details())
        lines = first.body.split(b"\r\n")
        self.assertEqual(lines[-1], b"", first.body)
        self.assertRegex(lines[0], rb"^x-qrn-command-register: [0-9]+$")
        # The mailbox line closes every answer; no site is known yet.
        self.assertEqual(len(lines), 3, first.body)
        self.assertTrue(lines[1].startswith(b"x-qrn-command-hasiteversion: "), first.body)
        self.assertTrue(lines[1].endswith(b" 1 0"), first.body)
        self.assertEqual(self.poll().body, lines[1] + b"\r\n")
        self.assertEqual(self.stop_relay(), 0, self.details())
