"""Runs the real norrith-helper executable as the server does: installed in
<base>/Helpers/norrith-helper/ beside its configuration file, spoken to over
its standard input and output."""

import os
import shutil
import subprocess
import time

from measure import Sample


def install(executable, base, settings):
    """Copies the executable into the base directory's Helpers folder and
    writes its configuration; returns the installed path."""
    program_dir = os.path.join(base, "Helpers", "norrith-helper")
    os.makedirs(program_dir, exist_ok=True)
    installed = os.path.join(program_dir, "norrith-helper")
    shutil.copy2(executable, installed)
    write_config(base, settings)
    return installed


def write_config(base, settings):
    path = os.path.join(base, "Helpers", "norrith-helper", "norrith-helper.cfg")
    with open(path, "w") as f:
        for key, value in settings.items():
            f.write(f"{key} = {value}\n")


class Helper:
    """One running helper process."""

    def __init__(self, installed):
        self.process = subprocess.Popen([installed], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        self.buffered = b""
        self.sequence = 0
        # Wait until it serves requests, so that start-up is never timed.
        self.request("INTF")

    def request(self, rest):
        """Sends "<n> <rest>" and returns the answer line without its token."""
        self.sequence += 1
        token = str(self.sequence)
        self.process.stdin.write(f"{token} {rest}\n".encode())
        while True:
            line = self._read_line()
            if line != "* keepalive":
                break
        prefix = token + " "
        if not line.startswith(prefix):
            raise RuntimeError(f"unexpected answer to {rest!r}: {line[:200]!r}")
        return line[len(prefix):]

    def timed_request(self, rest):
        """The answer, and the seconds from sending the request to its answer
        with the CPU time the process spent on it."""
        cpu = self.cpu_seconds()
        start = time.perf_counter()
        answer = self.request(rest)
        wall = time.perf_counter() - start
        return answer, Sample(wall, self.cpu_seconds() - cpu)

    def cpu_seconds(self):
        """User and system time of the process so far, ended threads included
        (clock ticks, so only good to about 10 ms)."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_resident_bytes(self):
        """VmHWM: the most resident memory the process has held so far."""
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def close(self):
        try:
            self.request("QUIT")
        finally:
            self.process.stdin.close()
            self.process.wait(timeout=30)
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            if exc[0] is None:
                self.close()
            else:
                self.process.kill()
                self.process.wait()

    def _read_line(self):
        while True:
            end = self.buffered.find(b"\r\n")
            if end >= 0:
                line = self.buffered[:end]
                self.buffered = self.buffered[end + 2:]
                return line.decode("utf-8")
            chunk = os.read(self.process.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("helper closed its output")
            self.buffered += chunk


def search_request(account, filter_text="", field=""):
    payload = f"{{command=searchFiles;filter={filter_text};"
    if field:
        payload += f"filterField={field};"
    return f"USER {account} REQ {payload}}}"


def full_dump_request(account):
    return f"USER {account} REQ {{command=fetchFilesIndex;}}"
