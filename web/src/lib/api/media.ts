// Addresses of pictures the server names in its records (avatars, team images).
// The public picture routes let browsers keep an image for an hour under the same
// address, which does not change when the picture is replaced: the record's
// updated_at goes along as a version, so a new picture shows at once.

export function pictureUrl(url: string | null | undefined, version?: string): string | null {
	if (!url) return null;
	if (!version) return url;
	return `${url}${url.includes('?') ? '&' : '?'}v=${encodeURIComponent(version)}`;
}
