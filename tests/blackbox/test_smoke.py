from conftest import VERSION


def test_version_and_quit(server, client):
    client.request(b"version\r\n", VERSION)
    client.send(b"quit\r\n")
    assert client.recv_all_until_close() == b""
