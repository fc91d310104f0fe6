def test_version_and_quit(server, client):
    client.request(b"version\r\n", b"VERSION Karvel v. 0.0.1\r\n")
    client.send(b"quit\r\n")
    assert client.recv_all_until_close() == b""
