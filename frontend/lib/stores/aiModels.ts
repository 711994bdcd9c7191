"use client";
import { useInfiniteQuery, useMutation, useQuery } from "@tanstack/react-query";
import { invoke, isInShell } from "../commands";
import { queryClient } from "../queryClient";

export const AI_MODEL_KEY = "ai-models";
export const AI_MODEL_DOWNLOAD_STATUS_KEY = [AI_MODEL_KEY, "download-status"] as const;

export interface ModelDownloadStatus {
  running: boolean;
  status: string;
  repoId?: string | null;
  progress?: number | null;
  cancelRequested?: boolean;
  error?: string | null;
  updatedAtEpochMs?: number | null;
  [key: string]: unknown;
}

export interface AiModel {
  id: string;
  name: string;
  model_path: string;
  model_path_relative?: string | null;
}

export interface PaginatedResponse<T> {
  data: T[];
  page: number;
  page_size: number;
  total?: number;
  has_next: boolean;
  has_previous?: boolean;
}

export function useAiModelDownloadStatus() {
  return useQuery({
    queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY,
    queryFn: async (): Promise<ModelDownloadStatus> =>
      isInShell() ? invoke("get_ai_model_download_status") : { running: false, status: "idle" },
    refetchInterval: (query) => (query.state.data?.running ? 750 : 3_000),
    refetchIntervalInBackground: true,
  });
}

export function useCancelAiModelDownload() {
  return useMutation({
    mutationFn: () => invoke("cancel_ai_model_download"),
    onSettled: () => queryClient.invalidateQueries({ queryKey: AI_MODEL_DOWNLOAD_STATUS_KEY }),
  });
}

export function useGetAiModelsInfinite(pageSize: number) {
  return useInfiniteQuery({
    queryKey: [AI_MODEL_KEY, "infinite", pageSize],
    queryFn: ({ pageParam }) =>
      isInShell()
        ? invoke("get_ai_models_paginated", { pagination: { page: pageParam, page_size: pageSize } })
        : Promise.resolve({ data: [], page: pageParam, page_size: pageSize, has_next: false } as PaginatedResponse<AiModel>),
    initialPageParam: 1,
    getNextPageParam: (last) => (last.has_next ? last.page + 1 : undefined),
    getPreviousPageParam: (first) => (first.page > 1 ? first.page - 1 : undefined),
  });
}

export function useSyncAiModelsFromCache() {
  return useMutation({
    mutationFn: () => invoke("sync_ai_models_from_cache"),
    onSettled: () => queryClient.invalidateQueries({ queryKey: [AI_MODEL_KEY] }),
  });
}
