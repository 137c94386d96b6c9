// Which of the machine's addresses may go into the share link: only those a
// guest can open. A server bound to 0.0.0.0 answers no IPv6 address; one bound
// to :: takes IPv4 as well (a dual-stack socket). A link-local IPv6 address
// needs its zone, which browsers do not take in a URL, so it is left out.
const LINK_LOCAL_V6 = /^fe[89ab][0-9a-f]:/i

export function servedInterfaces(list, bindIpv6) {
  return (Array.isArray(list) ? list : []).filter((i) => !i.isIpv6 || (bindIpv6 && !LINK_LOCAL_V6.test(String(i.ip))))
}
