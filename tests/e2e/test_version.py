import subprocess


def test_version_prints_and_exits_zero(brennick):
    out = subprocess.run([str(brennick), "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert out.stdout.startswith("tarnel Storage Gateway, version ")
