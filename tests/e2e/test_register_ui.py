"""A user registers through the login page of a running `quorra`, driven over AT-SPI
as a screen reader would: every control it can focus has a name, the empty-field
snack bar is announced, a failed login opens a dialog, the account exists on the
server afterwards, and the home page's menu can be browsed and chosen from."""

import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi_driver  # noqa: E402
from atspi_driver import Desktop, MessagingServer  # noqa: E402


class RegisterThroughAccessibility(unittest.TestCase):
    def setUp(self):
        self.server = MessagingServer()
        self.addCleanup(self.server.close)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def test_register(self):
        alice = self.desktop.start_program("alice", server_port=self.server.port)
        alice.find("frame", "岚讯")

        pyatspi = atspi_driver.pyatspi
        for acc in alice.find_all():
            if (acc.getState().contains(pyatspi.STATE_FOCUSABLE)
                    and acc.getRoleName() != "filler"):
                self.assertTrue(acc.name, f"unnamed control {atspi_driver.describe(acc)}")

        # Submitting empty fields announces the snack bar: an alert becomes showing.
        self.desktop.listen("object:state-changed:showing")
        alice.press("push button", "立即登录")
        alice.wait_for_event(
            lambda e: e.role == "alert" and e.name == "请输入用户名和密码" and e.detail1 == 1,
            what="the snack bar's announcement")

        # A failed login opens a dialog named by its title; its button closes it.
        alice.type_text("text", "用户名", "nobody_here")
        alice.type_text("password text", "密码", "wrong")
        alice.press("push button", "立即登录")
        dialog = alice.find("dialog", "失败", timeout=20)
        self.assertTrue(dialog.description)
        alice.press("push button", "重试")
        alice.wait_gone("dialog", "失败")

        alice.press("radio button", "注册")
        self.assertTrue(alice.is_checked("radio button", "注册"))
        self.assertFalse(alice.is_checked("radio button", "登录"))
        user = "alice_" + uuid.uuid4().hex[:8]
        alice.type_text("text", "用户名", user)
        alice.type_text("password text", "密码", "s3cret pass")
        alice.press("push button", "显示密码")
        self.assertEqual(alice.text_of(alice.find("text", "密码")), "s3cret pass")
        alice.press("push button", "隐藏密码")
        alice.find("password text", "密码")

        alice.press("push button", "开启加密聊天")
        alice.wait_gone("password text", "密码", timeout=20)

        status, reply = self.server.post("/api/login",
                                         {"username": user, "password": "s3cret pass"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["username"], user)

        # The home page's menu lies in the window's tree: a screen reader finds it and
        # its items and chooses one by its action; the menu goes, the dialog it opens
        # is cancelled. (Where the keyboard goes in the menu is the widget tests' part:
        # with no window manager here the window never becomes active.)
        alice.find("push button", "添加联系人", timeout=20)
        alice.press("push button", "菜单")
        menu = alice.find("popup menu", "菜单")
        self.assertEqual([item.name for item in alice.find_all("menu item", root=menu)],
                         ["上传头像", "退出登录"])
        alice.press("menu item", "退出登录")
        alice.find("dialog", "退出登录")
        alice.wait_gone("popup menu", "菜单")
        alice.press("push button", "取消")
        alice.wait_gone("dialog", "退出登录")


if __name__ == "__main__":
    unittest.main()
