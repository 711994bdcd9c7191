// The paged answer of the "*_paginated" commands, as the back end writes it (src/records/paging.hpp),
// and the one place the pages read it: the page numbers before and after, the rows of every page
// loaded, and the empty page shown outside the shell.
export interface PaginatedResponse<T> {
  data: T[];
  total: number;
  page: number;
  page_size: number;
  total_pages: number;
  has_next: boolean;
  has_previous: boolean;
}

export function emptyPage<T>(page: number, pageSize: number): PaginatedResponse<T> {
  return { data: [], total: 0, page, page_size: pageSize, total_pages: 0, has_next: false, has_previous: false };
}

export function nextPageParam<T>(last: PaginatedResponse<T>): number | undefined {
  return last.has_next ? last.page + 1 : undefined;
}

export function previousPageParam<T>(first: PaginatedResponse<T>): number | undefined {
  return first.has_previous ? first.page - 1 : undefined;
}

/** Every row of the pages loaded so far, in page order. */
export function pagedRows<T>(loaded: { pages: PaginatedResponse<T>[] } | undefined): T[] {
  return loaded?.pages.flatMap((p) => p.data ?? []) ?? [];
}
