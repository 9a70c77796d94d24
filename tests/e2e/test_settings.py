"""Start-up settings: the service refuses to start without a password or with an argument it does
not take, takes the password from a file, and writes its logs where HOSTPROBE_LOG_DIR says."""

import json
import os
import socket
import tempfile
import unittest

from harness import Service, basic_auth, refusing_port, request

SECRET = "f1le-Secret:pa55"


def run_to_exit(svc, timeout=20):
    """Starts svc without waiting for a port and returns (status, stdout, stderr) once it ends."""
    svc.start()
    out, err = svc.proc.communicate(timeout=timeout)
    return svc.proc.returncode, out, err


def port_8080_open(port=8080):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_answer_and_exit_without_serving(self):
        for flag, first_line in [("--help", b"Usage: hostprobe [--help | --version]\n"),
                                 ("-h", b"Usage: hostprobe [--help | --version]\n"),
                                 ("--version", b"hostprobe 1.0.0\n")]:
            with self.subTest(flag=flag):
                # No password: the answer must not depend on a configured service.
                svc = Service(password=None, wait=False, args=[flag])
                with svc:
                    status, out, err = run_to_exit(svc)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(first_line), out)
                self.assertFalse(os.path.exists(svc.path("logs")))
                self.assertFalse(port_8080_open())

    def test_help_names_every_setting(self):
        svc = Service(password=None, wait=False, args=["--help"])
        with svc:
            _, out, _ = run_to_exit(svc)
        for name in (b"BASIC_AUTH_USER", b"BASIC_AUTH_PASSWORD", b"BASIC_AUTH_PASSWORD_FILE",
                     b"HOSTPROBE_MAX_CONNS_PER_CLIENT", b"HOSTPROBE_LISTEN", b"HOSTPROBE_RATE_LIMIT_REDIS",
                     b"HOSTPROBE_METRICS_LISTEN", b"HOSTPROBE_DRAIN_SECONDS", b"HOSTPROBE_TRUSTED_PROXIES",
                     b"HOSTPROBE_PROXY_PROTOCOL", b"HOSTPROBE_LOG_DIR", b"HOSTPROBE_LOG_MIN_FREE",
                     b"HOSTPROBE_BATCH_ITEMS_IN_FLIGHT", b"HOSTPROBE_BODY_MIB_IN_FLIGHT", b"logs/",
                     b"HOSTPROBE_TLS_CERT_FILE", b"HOSTPROBE_TLS_KEY_FILE", b"HOSTPROBE_TLS_CLIENT_CA_FILE",
                     b"HOSTPROBE_METRICS_TLS"):
            self.assertIn(name, out)

    def test_other_arguments_refuse_to_start(self):
        # A mistyped setting given as an argument must not leave the service on its defaults.
        cases = [
            (["--listen", "127.0.0.1:9000"], '"--listen"'),
            (["127.0.0.1:9000"], '"127.0.0.1:9000"'),
            (["--help", "--verbose"], '"--verbose"'),
            (["-v"], '"-v"'),
            ([""], '""'),
            (["--port=9000\nX"], '"--port=9000\\nX"'),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                # With a password, so that only the argument can be the reason.
                svc = Service(wait=False, args=args)
                with svc:
                    status, out, err = run_to_exit(svc)
                self.assertEqual((status, out), (2, b""))
                self.assertEqual(err, f"hostprobe: unknown argument {named} (settings come from the environment; "
                                      f"see hostprobe --help)\n".encode())
                self.assertFalse(os.path.exists(svc.path("logs")))
                self.assertFalse(port_8080_open())
                self.assertFalse(port_8080_open(9000))


class RefusesToStartTest(unittest.TestCase):
    def check_refusal(self, env, expected_line):
        svc = Service(password=None, env=env, wait=False)
        with svc:
            status, out, err = run_to_exit(svc)
        self.assertEqual(status, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err, expected_line.encode() + b"\n")
        self.assertFalse(os.path.exists(svc.path("logs")))
        self.assertFalse(port_8080_open())

    def test_without_any_password(self):
        line = ("hostprobe: BASIC_AUTH_PASSWORD is not set (set it, or BASIC_AUTH_PASSWORD_FILE to a "
                "file holding the password)")
        for env in ({}, {"BASIC_AUTH_PASSWORD": ""}, {"BASIC_AUTH_PASSWORD": "", "BASIC_AUTH_PASSWORD_FILE": ""}):
            with self.subTest(env=env):
                self.check_refusal(env, line)

    def test_batch_budget_out_of_range(self):
        for value in ("999", "0", "100000001", "lots"):
            with self.subTest(value=value):
                self.check_refusal({"BASIC_AUTH_PASSWORD": "pw", "HOSTPROBE_BATCH_ITEMS_IN_FLIGHT": value},
                                   "hostprobe: HOSTPROBE_BATCH_ITEMS_IN_FLIGHT must be a whole number from 1000 to "
                                   f'100000000, not "{value}"')

    def test_password_file_that_cannot_serve(self):
        with tempfile.TemporaryDirectory(prefix="settings-") as d:
            self.check_password_files(d)

    def check_password_files(self, d):
        empty = os.path.join(d, "empty")
        with open(empty, "w") as f:
            f.write("\n")
        missing = os.path.join(d, "missing")
        self.check_refusal({"BASIC_AUTH_PASSWORD_FILE": empty},
                           f"hostprobe: BASIC_AUTH_PASSWORD_FILE {empty} holds no password")
        self.check_refusal({"BASIC_AUTH_PASSWORD_FILE": missing},
                           f"hostprobe: cannot read BASIC_AUTH_PASSWORD_FILE {missing}: No such file or directory")


    def test_invalid_log_floor(self):
        for value in ("5G%", "1.5G", "100%", "-1"):
            with self.subTest(value=value):
                self.check_refusal({"BASIC_AUTH_PASSWORD": SECRET, "HOSTPROBE_LOG_MIN_FREE": value},
                                   "hostprobe: HOSTPROBE_LOG_MIN_FREE must be a byte count such as 500M or 1G, "
                                   f"a percentage such as 5%, or 0, not \"{value}\"")


class PasswordFileTest(unittest.TestCase):
    def test_serves_with_the_password_from_the_file(self):
        with tempfile.TemporaryDirectory(prefix="settings-") as d:
            self.check_serves(d)

    def check_serves(self, d):
        path = os.path.join(d, "password")
        with open(path, "w") as f:
            f.write(SECRET + "\n")
        svc = Service(password=None, user="ops", env={"BASIC_AUTH_PASSWORD_FILE": path})
        svc.password = SECRET
        with svc:
            ok = request("GET", "/robots.txt", service=svc)
            self.assertEqual(ok.status, 200, ok)
            # The trailing newline of the file is not part of the password.
            with_newline = request("GET", "/robots.txt", auth=basic_auth("ops", SECRET + "\n"), service=svc)
            self.assertEqual(with_newline.status, 401, with_newline)
            wrong_user = request("GET", "/robots.txt", auth=basic_auth("admin", SECRET), service=svc)
            self.assertEqual(wrong_user.status, 401, wrong_user)
            status, out, err = svc.stop()
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertNotIn(SECRET.encode(), err)
        log = svc.log_text()
        self.assertIn("Launched app in ", log)
        self.assertNotIn(SECRET, log)
        self.assertNotIn(SECRET, svc.csv_text())


class LogDirectoryTest(unittest.TestCase):
    def serve_and_probe(self, svc):
        """One request and one parsed target, so both logs have something to hold."""
        self.assertEqual(request("GET", "/robots.txt", service=svc).status, 200)
        closed, port = refusing_port()
        with closed:
            ping = request("POST", "/ping/single", body=json.dumps({"host": f"example.test:{port}"}), service=svc)
        self.assertEqual(ping.status, 200, ping)
        return svc.stop()

    def test_both_logs_go_to_the_named_directory(self):
        with tempfile.TemporaryDirectory(prefix="volume-") as volume:
            for setting, where in [(os.path.join(volume, "hostprobe"), os.path.join(volume, "hostprobe")),
                                   ("state", "state")]:
                with self.subTest(setting=setting):
                    svc = Service(env={"HOSTPROBE_LOG_DIR": setting})
                    with svc:
                        status, out, err = self.serve_and_probe(svc)
                    self.assertEqual((status, out, err), (1, b"", b""))
                    logs = where if os.path.isabs(where) else svc.path(where)
                    names = sorted(os.listdir(logs))
                    self.assertEqual(len(names), 2, names)
                    self.assertIn("urls.csv", names)
                    with open(os.path.join(logs, "urls.csv")) as f:
                        self.assertIn(",example.test,example,test,", f.read())
                    day = next(n for n in names if n.endswith(".log"))
                    with open(os.path.join(logs, day)) as f:
                        self.assertIn("Launched app in ", f.read())
                    self.assertFalse(os.path.exists(svc.path("logs")))

    def test_an_unwritable_directory_loses_lines_not_the_service(self):
        # As for the default logs/, the directory is made when an entry finds it missing, and a
        # line that cannot be written is dropped: the service starts and serves regardless.
        svc = Service(env={"HOSTPROBE_LOG_DIR": "/dev/null/logs"})
        with svc:
            status, out, err = self.serve_and_probe(svc)
        self.assertEqual((status, out, err), (1, b"", b""))
        self.assertEqual(os.listdir(svc.cwd), [])


if __name__ == "__main__":
    unittest.main()
