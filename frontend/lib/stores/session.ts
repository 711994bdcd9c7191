"use client";
import { useQuery } from "@tanstack/react-query";
import { queryClient } from "../queryClient";

export const AUTH_SESSION_KEY = ["auth", "session"] as const;
export const SELECTED_ROBOT_KEY = ["selected-robot"] as const;

export interface AuthSession {
  isAuthenticated: boolean;
  accountId: string | null;
  email: string | null;
  provider: string | null;
  subscriptionTier: string | null;
  tokenBalance: number | null;
  profileHandle: string | null;
  profileName: string | null;
  accountRole: string | null;
  updatedAt: string | null;
}

export const SIGNED_OUT_SESSION: AuthSession = {
  isAuthenticated: false,
  accountId: null,
  email: null,
  provider: null,
  subscriptionTier: null,
  tokenBalance: null,
  profileHandle: null,
  profileName: null,
  accountRole: null,
  updatedAt: null,
};

export function setAuthSession(partial: Partial<AuthSession>, client = queryClient): AuthSession {
  const current = client.getQueryData<AuthSession>(AUTH_SESSION_KEY) ?? SIGNED_OUT_SESSION;
  const next: AuthSession = {
    ...SIGNED_OUT_SESSION,
    ...current,
    ...partial,
    isAuthenticated: partial.isAuthenticated ?? true,
    updatedAt: new Date().toISOString(),
  };
  client.setQueryData(AUTH_SESSION_KEY, next);
  return next;
}

export function clearAuthSession(client = queryClient): AuthSession {
  const next = { ...SIGNED_OUT_SESSION, updatedAt: new Date().toISOString() };
  client.setQueryData(AUTH_SESSION_KEY, next);
  return next;
}

export function useAuthSession() {
  return useQuery({
    queryKey: AUTH_SESSION_KEY,
    queryFn: () => queryClient.getQueryData<AuthSession>(AUTH_SESSION_KEY) ?? SIGNED_OUT_SESSION,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

export interface SelectedRobot {
  nickname: string;
  robotType: string;
}

export function useSelectedRobot() {
  return useQuery({
    queryKey: SELECTED_ROBOT_KEY,
    queryFn: () => queryClient.getQueryData<SelectedRobot | null>(SELECTED_ROBOT_KEY) ?? null,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}
