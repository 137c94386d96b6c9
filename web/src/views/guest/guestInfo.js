// Key under which the guest shell hands its ServerInfo to the main page.
export const GUEST_INFO = Symbol('harbolite.guestInfo')
