"""Two users, each in a `quorra` of their own, meet through the messaging server, driven
over AT-SPI as a screen reader user would: both register, add each other by user
name, a message from one shows on the other's chat page once the chat is sealed, and
a voice call is started, accepted, connected and hung up, then a video call the other
way."""

import os
import re
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import Desktop, MessagingServer, wait_until  # noqa: E402


def register(program, user, password):
    program.find("frame", "岚讯")
    program.press("radio button", "注册")
    program.type_text("text", "用户名", user)
    program.type_text("password text", "密码", password)
    program.press("push button", "开启加密聊天")
    program.wait_gone("password text", "密码", timeout=30)
    # The home page: its add button is up once the login page has gone.
    program.find("push button", "添加联系人", timeout=20)


def add_contact(program, user):
    program.press("push button", "添加联系人")
    program.find("dialog", "添加联系人")
    program.type_text("text", "输入用户名或 ID", user)
    program.press("push button", "添加")
    program.wait_gone("dialog", "添加联系人", timeout=20)


def contact_row(program, user, timeout=20):
    """The contact list's row of `user` (its name starts with the user's name)."""
    lists = program.find("list", "联系人", timeout=timeout)

    def row():
        found = [acc for acc in program.find_all("list item", root=lists)
                 if (acc.name or "").split("，")[0] == user]
        return found[0] if found else None
    return wait_until(row, timeout, f"{user}'s row in {program.name}'s contacts")


def message_rows(program, text):
    """The showing rows of the chat page's message list that hold `text`."""
    lists = program.find_all("list", "消息列表")
    return [acc for lst in lists for acc in program.find_all("list item", root=lst)
            if text in (acc.name or "")]


class TwoProgramsThroughAccessibility(unittest.TestCase):
    def setUp(self):
        self.server = MessagingServer()
        self.addCleanup(self.server.close)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def test_chat_and_call(self):
        env = {"QUORRA_MEDIA": "test"}
        port = self.server.port
        alice = self.desktop.start_program("alice", server_port=port, env=env)
        bob = self.desktop.start_program("bob", server_port=port, env=env)
        try:
            self.chat_and_call(alice, bob)
        except BaseException:
            for program in (alice, bob):
                sys.stderr.write(f"--- {program.name} tree\n{program.dump()}\n")
                sys.stderr.write(f"--- {program.name} log\n{program.log()[-4000:]}\n")
            raise

    def assert_controls_named(self, program, where):
        """Every control a person can focus on the showing page has a name."""
        pyatspi = atspi_driver.pyatspi
        unnamed = [atspi_driver.describe(acc) for acc in program.find_all()
                   if acc.getState().contains(pyatspi.STATE_FOCUSABLE)
                   and acc.getRoleName() not in ("filler", "list item") and not acc.name]
        self.assertEqual(unnamed, [], f"unnamed controls on {where} in {program.name}")

    @staticmethod
    def duration_shown(program):
        """The connected call's running time ("00:07") is on the call page."""
        return [acc for acc in program.find_all("label")
                if re.fullmatch(r"\d\d:\d\d", acc.name or "")]

    def chat_and_call(self, alice, bob):
        suffix = uuid.uuid4().hex[:8]
        alice_user, bob_user = "alice_" + suffix, "bob_" + suffix
        register(alice, alice_user, "alice pass 1")
        register(bob, bob_user, "bob pass 1")

        alice_id = alice.find("push button", "复制 ID").description
        bob_id = bob.find("push button", "复制 ID").description
        self.assertTrue(alice_id and bob_id)

        add_contact(alice, bob_user)
        add_contact(bob, alice_user)
        # Adding starts the key exchange; once each side holds the other's session key
        # every message between them goes sealed. Nothing on screen tells, so the
        # programs' own diagnostics do.
        wait_until(lambda: f"Derived session key for peer {bob_id}" in alice.log(),
                           20, "alice's session key for bob")
        wait_until(lambda: f"Derived session key for peer {alice_id}" in bob.log(),
                           20, "bob's session key for alice")
        bob_row = contact_row(alice, bob_user)
        contact_row(bob, alice_user)
        self.assert_controls_named(alice, "the home page")

        # Both open their chat; the composer is there once the page is.
        alice.click(bob_row)
        alice.find("text", "输入消息", timeout=15)
        bob.click(contact_row(bob, alice_user))
        bob.find("text", "输入消息", timeout=15)
        self.assert_controls_named(bob, "the chat page")

        text = "你好 " + suffix
        alice.type_text("text", "输入消息", text)
        alice.press("push button", "发送")
        wait_until(lambda: message_rows(alice, text), 20,
                           "the sent message on alice's chat page")
        wait_until(lambda: message_rows(bob, text), 30,
                           "alice's message on bob's chat page")

        # A voice call from alice's chat page; bob's call page rings and he accepts.
        alice.press("push button", "语音通话")
        bob.find("push button", "接听", timeout=30)
        self.assert_controls_named(bob, "the incoming call page")
        bob.press("push button", "接听")
        alice.find("push button", "挂断", timeout=30)
        bob.find("push button", "挂断", timeout=30)
        for program in (alice, bob):
            wait_until(lambda p=program: self.duration_shown(p), 30,
                       f"the call's duration in {program.name}")

        self.assert_controls_named(alice, "the call page")
        # The call page covers the chat page while it is up.
        for program in (alice, bob):
            self.assertTrue(program.find_all(None, "通话"), program.name)
            self.assertFalse(program.find_all("text", "输入消息"), program.name)

        # Hanging up closes both call pages (after a short "ended" face), back on the chat.
        alice.press("push button", "挂断")
        for program in (alice, bob):
            program.wait_gone(None, "通话", timeout=20)
            program.find("text", "输入消息", timeout=20)
            self.assertFalse(program.find_all("push button", "挂断"), program.name)

        # A video call the other way: bob calls, alice accepts, bob hangs up.
        bob.press("push button", "视频通话")
        alice.press("push button", "接听", timeout=30)
        for program in (alice, bob):
            program.find("push button", "关闭摄像头", timeout=30)
            wait_until(lambda p=program: self.duration_shown(p), 30,
                       f"the video call's duration in {program.name}")
        bob.press("push button", "挂断")
        for program in (alice, bob):
            program.wait_gone(None, "通话", timeout=20)
            program.find("text", "输入消息", timeout=20)


if __name__ == "__main__":
    unittest.main()
