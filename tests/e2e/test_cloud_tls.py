"""brennick against a cloud whose TLS certificate it does not trust."""
import subprocess

from gateway_harness import Gateway, wait_for
from harness import CloudFake, default_seed


def test_untrusted_certificate_at_start_is_retried_not_fatal(tmp_path, brennick):
    """A refused certificate is a connection error: the supervisor keeps trying
    to load its storage instead of exiting."""
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    gw = Gateway(tmp_path / "gw", brennick)
    gw.cloud = CloudFake(seed=default_seed(gw.storage_id, mount_point=str(gw.mount)), log_dir=str(gw.tmp),
                         extra_args=["--tls-cert", str(cert), "--tls-key", str(key)])
    try:
        gw.start_cloud()
        assert gw.cloud.url.startswith("https://")
        proc = gw.start()
        gw.wait_output(r"Could not load storage settings!", timeout=60)
        assert "SSL certificate problem" in gw.output()
        # Still trying: it pauses and loads again rather than ending.
        wait_for(lambda: proc.poll() is None and gw.output().count("Loading tarnel data") >= 1, 10,
                 what="supervisor alive")
        assert proc.poll() is None, gw.output()
    finally:
        gw.kill_everything()
