"""A browser's network as the live-room journeys cut it and give it back."""
import re


class Network:
    """The network of one browser (its page's context). Its sockets pass through the
    test, so that cut() can drop them all at once and keep new ones from connecting,
    as a lost network does; restore() gives the network back. With only, just the
    sockets whose address matches it (a regular expression) pass through the test;
    the others keep their connections."""

    def __init__(self, page, only=r"/ws/"):
        self.page = page
        self.down = False
        self.open = []
        # The addresses of the sockets that reached the server, in order.
        self.reached = []
        page.route_web_socket(re.compile(only), self._route)

    def _route(self, ws):
        if self.down:
            ws.close()
            return
        self.reached.append(ws.url)
        self.open.append((ws, ws.connect_to_server()))

    def cut(self):
        self.down = True
        # A browser offline keeps its open sockets until they time out; a lost
        # network does not.
        self.page.context.set_offline(True)
        for ws, server in self.open:
            server.close()
            ws.close()
        self.open = []

    def restore(self):
        self.down = False
        self.page.context.set_offline(False)
