// The number of unread notifications, shown beside "Inbox" in the header. The
// notification inbox keeps it up to date.

class Inbox {
	unread = $state(0);
}

export const inbox = new Inbox();
