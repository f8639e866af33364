/**
 * The HTTP plugin's own fetch, for every address that is not local: loaded
 * lazily by ./nativeFetch on the first request. It speaks the same commands;
 * unlike the local path it sends the caller's headers as they are, and takes
 * method, headers, body and signal from a request object given as input
 * wherever the init does not name them.
 */

import { cancelled, encodeBody, headerPairs, requestUrl, sendThroughHost, type NativeFetchInit } from "./nativeFetch";

export async function pluginFetch(input: RequestInfo | URL, init?: NativeFetchInit): Promise<Response> {
  const request = input instanceof Request ? input : null;
  const url = requestUrl(input);
  const method = init?.method ?? request?.method ?? "GET";
  const signal = init?.signal ?? request?.signal ?? null;
  if (signal?.aborted) throw cancelled();
  const headers = headerPairs(init?.headers ?? request?.headers);
  let source: BodyInit | null = null;
  if (init?.body !== undefined && init.body !== null) source = init.body;
  else if (init?.body === undefined && request?.body) source = await request.arrayBuffer();
  const body = await encodeBody(source);
  if (body.contentType !== null && !headers.some(([name]) => name.toLowerCase() === "content-type")) {
    headers.push(["content-type", body.contentType]);
  }
  return sendThroughHost({ url, method, headers, data: body.data, signal, addressPolicy: init?.addressPolicy });
}
